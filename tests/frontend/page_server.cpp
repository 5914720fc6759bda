// orvek_page_server: serves the embedded front end on 127.0.0.1 through the same request answering as the
// shell's page scheme (so every page carries the real page policy), for the browser tests of the pages.
// Prints "port <n>" once it listens, and stops when its standard input closes.
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "src/assets/asset_provider.hpp"
#include "src/assets/asset_table.hpp"

int main() {
  using orvek::assets::AssetProvider;
  const AssetProvider assets(orvek::assets::embedded_asset_table());

  httplib::Server server;
  server.Get(".*", [&assets](const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps the percent-encoding, as the page scheme hands it over.
    auto answer = orvek::assets::answer_request(assets, req.target);
    if (!answer) {
      res.status = 404;
      res.set_content(answer.error().message, "text/plain");
      return;
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      if (name != "Content-Type") res.set_header(name, value);
    }
    res.set_content(std::move(answer->body), answer->content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "orvek_page_server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread loop([&server] { server.listen_after_bind(); });
  // A stop before the loop runs would be lost: announce the port (and read the input) only once it runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << "port " << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  loop.join();
  return 0;
}
