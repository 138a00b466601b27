// SPDX-License-Identifier: GPL-3.0-or-later
#include "FinderTests/PrivateBus.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace FinderTests {
namespace {

// Runs a private dbus-daemon for a test program and waits on GLib main contexts with a deadline.
// The constructor fills in a configuration template, spawns the daemon, reads its address from a
// pipe and exports it in the environment, so that code joining the session bus afterwards lands on
// this daemon. Service files go into the folder named in that configuration, and startService asks
// the daemon to activate them. The destructor ends the daemon before it deletes the folder.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivateBus::PrivateBus() {
  gchar* dir = g_dir_make_tmp("corvalin-bus-XXXXXX", nullptr);
  if (dir == nullptr) throw std::runtime_error("cannot create a temporary folder");
  directory_ = dir;
  g_free(dir);
  const std::string services = directory_ + "/services";
  g_mkdir_with_parents(services.c_str(), 0700);

  std::string config = readFile(CORVALIN_SOURCE_DIR "/data/private-session-bus.conf.in");
  const std::string marker = "@SERVICEDIR@";
  // The template must contain the marker: without it find returns npos and replace throws
  // std::out_of_range.
  config.replace(config.find(marker), marker.size(), services);
  const std::string configPath = directory_ + "/bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the daemon reads it.
  std::ofstream(configPath) << config;

  const std::string configArg = "--config-file=" + configPath;
  gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(configArg.c_str()),
                   const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"),
                   nullptr};
  gint out = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the daemon a direct child, which both the waitpid in the
  // destructor and the parent-death signal need. Linux sends that signal when the spawning thread
  // ends, so create the bus on a thread that outlives it.
  const gboolean spawned = g_spawn_async_with_pipes(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid_, nullptr, &out, nullptr,
      &error);
  if (!spawned) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("cannot start dbus-daemon: " + message);
  }
  // Stops at the newline, because the daemon keeps running and waiting for end of file could block
  // forever. If it exits early, read returns 0 and the address stays empty.
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
  close(out);
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

PrivateBus::~PrivateBus() {
  // With pid 0, kill would signal this whole process group.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  gchar* quoted = g_shell_quote(directory_.c_str());
  const std::string command = std::string("rm -rf ") + quoted;
  g_free(quoted);
  if (std::system(command.c_str()) != 0) {
    // Leftovers in /tmp are harmless.
  }
}

void PrivateBus::addService(const std::string& busName, const std::vector<std::string>& argv) const {
  std::string exec;
  for (const auto& arg : argv) {
    gchar* quoted = g_shell_quote(arg.c_str());
    // Quoting keeps an argument with spaces whole: {"/bin/peer", "/tmp/a b"} becomes '/bin/peer'
    // '/tmp/a b'.
    exec += (exec.empty() ? "" : " ") + std::string(quoted);
    g_free(quoted);
  }
  std::ofstream(directory_ + "/services/" + busName + ".service")
      << "[D-BUS Service]\nName=" << busName << "\nExec=" << exec << "\n";
}

unsigned PrivateBus::startService(const std::string& busName) const {
  // A connection of its own: GLib's shared one would end this process when the bus goes away.
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("no session bus: " + message);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", busName.c_str(), 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  // Closed before the reply is checked, so success and failure both release the connection. The
  // null error argument leaves the call's own error intact.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (reply == nullptr) {
    const std::string message = error->message;
    g_clear_error(&error);
    throw std::runtime_error("cannot start " + busName + ": " + message);
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code;
}

bool runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  GMainContext* context = g_main_context_ref_thread_default();
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
  bool timedOut = false;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) {
      timedOut = true;
      break;
    }
    // Wake at least every 50 ms so the deadline is seen even when nothing happens.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    // Another source may have woken the iteration, so the tick can still be pending; left
    // attached, ticks would pile up in the context.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_main_context_unref(context);
  // done() runs once more after the loop has seen it true, so it must be repeatable.
  return !timedOut && done();
}

void runFor(double seconds) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  // The extra second lets the predicate end the wait, not the timeout.
  runUntil([end] { return g_get_monotonic_time() >= end; }, seconds + 1);
}

}  // namespace FinderTests
