// A stdio MCP server whose misbehaviour is chosen by its first argument:
//   logs      chatter (plain text, notifications, other ids) before each answer
//   silent    reads everything and never answers
//   exit      ends at once
//   stringid  answers its first request with the id written as a string, then ends
//   noresult  answers tools requests with an error that has no message
//   notools   answers tools/list with an empty object
// The second argument, when given, names a file that receives the pid.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "logs";
  if (argc > 2) std::ofstream(argv[2]) << getpid();
  if (mode == "exit") return 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    json m = json::parse(line, nullptr, false);
    if (m.is_discarded() || !m.contains("id")) continue;
    if (mode == "silent") continue;
    json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
    std::string method = m.value("method", "");
    if (mode == "stringid") reply["id"] = m["id"].dump();
    if (mode == "logs") {
      std::cout << "starting up...\n\n" << R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})" << "\n"
                << R"({"jsonrpc":"2.0","id":999999,"result":{}})" << "\n" << std::flush;
    }
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}};
    } else if (mode == "noresult") {
      reply["error"] = {{"code", -32000}};
    } else if (method == "tools/list") {
      reply["result"] = mode == "notools" ? json::object() : json{{"tools", {{{"name", "echo"}}}}, {"nextCursor", "x"}};
    } else {
      reply["result"] = {{"pid", getpid()}, {"params", m["params"]}};
    }
    std::cout << reply.dump() << "\n" << std::flush;
    if (mode == "stringid") return 0;
  }
  return 0;
}
