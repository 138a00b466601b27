// SPDX-License-Identifier: GPL-3.0-or-later
// A controllable stand-in for the converter, started by D-Bus activation in the dispatch tests.
//
// Usage: FinderTestPeer LOGFILE
// It owns app.corvalin.Corvalin, observes the request name and answers each request id by what
// the file name of the request's first path says:
//   answer-<ms>.*   a Reply in state "accepted", <ms> milliseconds after the id's first post
//   other-id.*      at once, but under the reply name of another id
//   silent.*        never
//   anything else   at once
// Every start, post received and reply sent is appended to LOGFILE as "<event> <id> <microseconds
// of the monotonic clock>", so a test can count them and time them against its own clock.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "CorvalinBase/Corvalin.h"
#include "CorvalinBase/RequestChannelBus.h"

namespace {

using namespace CorvalinBase;

FILE* logFile = nullptr;
std::set<std::string> seen;

void note(const char* event, const std::string& id) {
  std::fprintf(logFile, "%s %s %lld\n", event, id.c_str(),
               static_cast<long long>(g_get_monotonic_time()));
  std::fflush(logFile);
}

void answer(const std::string& id) {
  note("reply", id);
  RequestChannel::post(RequestChannel::Reply(id, RequestChannel::Reply::State::accepted,
                                             static_cast<std::int32_t>(getpid()), {}));
}

void observe(std::string_view text) {
  const auto request = RequestChannel::decode<RequestChannel::Request>(text);
  if (!request) return;
  note("post", request->id);
  if (!seen.insert(request->id).second) return;
  const std::string name =
      request->paths.empty() ? "" : request->paths.front().substr(request->paths.front().rfind('/') + 1);
  if (name.starts_with("silent")) return;
  if (name.starts_with("other-id")) {
    answer(request->id + "-OTHER");
    return;
  }
  if (name.starts_with("answer-")) {
    const guint delay = static_cast<guint>(std::strtoul(name.c_str() + 7, nullptr, 10));
    g_timeout_add(delay, [](gpointer data) {
      auto* id = static_cast<std::string*>(data);
      answer(*id);
      return G_SOURCE_REMOVE;
    }, new std::string(request->id));
    return;
  }
  answer(request->id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  logFile = std::fopen(argv[1], "a");
  if (logFile == nullptr) return 2;
  note("start", "-");
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (connection == nullptr) return 1;
  // Observe first, then own the name: the activating bus sends nothing before the name is owned,
  // and a post that arrives before the observer would be lost.
  if (!RequestChannel::addObserver(RequestChannel::requestName(), observe)) return 1;
  if (!RequestChannel::waitUntilObserving(10000)) return 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", std::string(Corvalin::bundleIdentifier).c_str(), 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 1;
  g_variant_unref(reply);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);  // ends with the bus: the shared connection exits the process on close
  return 0;
}
