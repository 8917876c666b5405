// A stand-in for the user's browser in end-to-end tests of the sign-in with a loopback
// redirect. The fake opener starts it in the background with a plan, a record file and the
// authorization address; it follows the plan, one step per line:
//   authorize        GET the authorization address; its Location becomes {RETURN}
//   get TEMPLATE     GET the address TEMPLATE, where {RETURN}, {REDIRECT} (the address's
//                    redirect_uri) and {STATE} (its state) are filled in
//   sleep MS         wait that many milliseconds
// Each GET appends "STATUS<TAB>BODY" (line ends removed) or "ERROR<TAB>reason" to the record;
// "done" is appended last.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_google/oauth_text.h"

namespace {

struct Address {
  std::string origin;  // "http://host:port"
  std::string target;  // "/path?query", at least "/"
};

Address Split(const std::string& url) {
  size_t scheme_end = url.find("://");
  size_t path = url.find_first_of("/?", scheme_end == std::string::npos ? 0 : scheme_end + 3);
  Address out;
  out.origin = url.substr(0, path);
  out.target = path == std::string::npos ? "/" : url.substr(path);
  if (out.target.starts_with("?")) out.target = "/" + out.target;
  return out;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void Replace(std::string& text, const std::string& mark, const std::string& value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream plan(argv[1]);
  std::ofstream record(argv[2], std::ios::app);
  const std::string address = argv[3];
  std::string query = address.substr(std::min(address.size(), address.find('?') + 1));
  fake_google::FormFields fields = fake_google::ParseForm(query);
  const std::string redirect = fake_google::FormValue(fields, "redirect_uri").value_or("");
  const std::string state = fake_google::FormValue(fields, "state").value_or("");
  std::string returned;

  auto get = [&](const std::string& url, bool keep_location) {
    Address split = Split(url);
    httplib::Client client(split.origin);
    client.set_follow_location(false);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(30));
    auto result = client.Get(split.target);
    if (!result) {
      record << "ERROR\t" << httplib::to_string(result.error()) << std::endl;
      return;
    }
    if (keep_location) returned = result->get_header_value("Location");
    record << result->status << "\t" << OneLine(result->body) << std::endl;
  };

  for (std::string line; std::getline(plan, line);) {
    if (line == "authorize") {
      get(address, true);
    } else if (line.starts_with("get ")) {
      std::string url = line.substr(4);
      Replace(url, "{RETURN}", returned);
      Replace(url, "{REDIRECT}", redirect);
      Replace(url, "{STATE}", state);
      get(url, false);
    } else if (line.starts_with("sleep ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
    }
  }
  record << "done" << std::endl;
  return 0;
}
