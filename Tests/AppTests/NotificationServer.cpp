// SPDX-License-Identifier: GPL-3.0-or-later
#include "AppTests/NotificationServer.h"

#include "FinderTests/PrivateBus.h"

namespace AppTests {

// Plays the desktop's notification daemon for a test: it exports one object on the session bus,
// claims the well-known name and answers calls from a single handler. GDBus dispatches each call
// to that handler, which finds the server through its user data pointer and appends to the list
// that the test reads. Nothing locks that list, so the test should read it on the thread that runs
// the main context.
NotificationServer::NotificationServer() {
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // GDBus checks incoming arguments against this description, so the signature of Notify here and
  // the format string that unpacks it below must change together.
  static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  </interface></node>)";
  info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* server = static_cast<NotificationServer*>(data);
        if (g_strcmp0(method, "Notify") == 0) {
          const gchar *summary = nullptr, *body = nullptr;
          GVariantIter* actions = nullptr;
          // The & forms borrow strings owned by the parameters, hence the copies into Shown; the
          // null places are skipped.
          g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                        &actions, nullptr, nullptr);
          Shown shown{summary, body, {}};
          // Actions arrive flat, as key then label, so one button adds two entries.
          const gchar* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
          g_variant_iter_free(actions);
          server->shown.push_back(std::move(shown));
          // Ids are positions counted from 1, because the protocol reserves 0.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint>(server->shown.size())));
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
          const gchar* caps[] = {"actions", "body", nullptr};
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "corvalin", "1", "1.2"));
        } else {
          g_dbus_method_invocation_return_value(invocation, nullptr);
        }
      },
      nullptr, nullptr, {}};
  object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              info_->interfaces[0], &vtable, this, nullptr, nullptr);
  // Requested after the object is registered, so whoever sees the name finds the object answering.
  owner_ = g_bus_own_name_on_connection(connection_, "org.freedesktop.Notifications",
                                        G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  FinderTests::runFor(0.2);
}

NotificationServer::~NotificationServer() {
  g_bus_unown_name(owner_);
  g_dbus_connection_unregister_object(connection_, object_);
  g_dbus_node_info_unref(info_);
  g_object_unref(connection_);
}

}  // namespace AppTests
