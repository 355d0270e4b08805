/*
 * Locates the main application and reaches the agent. One list of candidate paths serves both the
 * check for an installed main application and the check for a running one. The agent is reached
 * over the session bus: an instance name is escaped into a bus name, and a proxy is handed out
 * only if that name has an owner.
 */
#include "groundwork/settings/AgentApp.h"

#include <gio/gio.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "groundwork/shared/AgentService.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Process.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

namespace {

std::string loginName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no fixed limit; 16384 bytes then serve.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so result must be checked as well before
  // the name is read.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name) {
    return result->pw_name;
  }
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return fmt::format("{}", getuid());
}

}  // namespace

std::vector<std::string> AgentApp::mainApplicationPaths() {
  std::vector<std::string> paths;
  if (auto configured = UserDefaults::standardUserDefaults().stringForKey("MainApplicationPath");
      configured && !configured->empty()) {
    paths.push_back(*configured);
  }
  // Without our own path (no /proc) only the configured path can be looked for.
  auto exe = ExePath::exePath();
  if (!exe) {
    LogError("{}", exe.error().description());
    return paths;
  }
  auto slash = exe->rfind('/');
  // An agent at "/opt/vog/bin/agent" looks for "/opt/vog/bin/Vog" beside it.
  paths.push_back((slash == std::string::npos ? std::string() : exe->substr(0, slash)) + "/Vog");
  return paths;
}

bool AgentApp::mainApplicationIsInstalled() {
  for (const std::string& path : mainApplicationPaths()) {
    if (::access(path.c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool AgentApp::myBackupAppIsRunning() {
  for (const std::string& path : mainApplicationPaths()) {
    if (Process::isProcessRunningWithExecutablePath(path)) return true;
  }
  return false;
}

std::string AgentApp::currentInstanceName() { return fmt::format("{}Agent-{}", "Vog", loginName()); }

std::string AgentApp::busName(std::string_view instanceName) {
  std::string name(AgentService::kBusNamePrefix);
  for (char ch : instanceName) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The underscore is escaped as well, so two instance names cannot share a bus name:
    // "VogAgent-al_b" becomes "VogAgent_2Dal_5Fb" after the prefix.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += ch;
    } else {
      name += fmt::format("_{:02X}", c);
    }
  }
  return name;
}

std::unique_ptr<AgentServiceProxy> AgentApp::connection() {
  const std::string name = busName();
  // GLib needs this to be null at each call that takes it; the early returns on failure ensure
  // that for the later calls.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    LogDebug("no session bus for {}: {}", name, error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  }
  // A private connection: the shared one would end the process when the bus
  // goes away.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    LogDebug("cannot connect to the session bus for {}: {}", name, error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  }
  // Stays false when the call fails or passes its limit of 5000 milliseconds, so an unanswered
  // question counts as no agent. Asking for the owner does not start a service.
  bool owned = false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) {
    // g_variant_get stores a gboolean, which is an int, so a bool in its place would be overrun.
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has;
    g_variant_unref(reply);
  } else if (error) {
    LogDebug("NameHasOwner({}) failed: {}", name, error->message);
    g_error_free(error);
  }
  // Closed explicitly, as this connection served the one question; the proxy below gets only
  // names, not the connection.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  // The owner may vanish after the check, so a returned proxy does not promise that later calls
  // succeed.
  if (!owned) return nullptr;
  return std::make_unique<AgentServiceProxy>(name, std::string(AgentService::kObjectPath),
                                             std::string(AgentService::kInterfaceName));
}

}  // namespace vog
