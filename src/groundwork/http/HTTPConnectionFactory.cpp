#include "groundwork/http/HTTPConnectionFactory.h"

#include <cstdlib>
#include <mutex>

#include "groundwork/http/URLConnection.h"

namespace vog {

struct HTTPConnectionFactory::Settings {
  mutable std::mutex mutex;
  std::optional<std::string> caFile;
  std::vector<std::string> connectTo;
};

HTTPConnectionFactory::HTTPConnectionFactory() : settings_(new Settings) {
  if (const char* ca = std::getenv("VOG_HTTP_CA_FILE"); ca && *ca) settings_->caFile = ca;
}

HTTPConnectionFactory& HTTPConnectionFactory::theFactory() {
  static HTTPConnectionFactory* factory = new HTTPConnectionFactory;
  return *factory;
}

std::unique_ptr<HTTPConnection> HTTPConnectionFactory::newHTTPConnectionToURL(std::string_view url,
                                                                              std::string_view method,
                                                                              DataTransferDelegate* delegate) {
  return std::make_unique<URLConnection>(url, method, delegate);
}

void HTTPConnectionFactory::setCAFile(std::optional<std::string> path) {
  std::lock_guard lock(settings_->mutex);
  settings_->caFile = std::move(path);
}

std::optional<std::string> HTTPConnectionFactory::caFile() const {
  std::lock_guard lock(settings_->mutex);
  return settings_->caFile;
}

void HTTPConnectionFactory::setConnectToForTesting(std::vector<std::string> entries) {
  std::lock_guard lock(settings_->mutex);
  settings_->connectTo = std::move(entries);
}

std::vector<std::string> HTTPConnectionFactory::connectToForTesting() const {
  std::lock_guard lock(settings_->mutex);
  return settings_->connectTo;
}

}  // namespace vog
