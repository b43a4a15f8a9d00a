#pragma once
// The command handler: maps each command name to its adapter. Each area
// registers its own commands in one place (its register_*_commands function);
// the table holds only commands whose bodies exist.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"

namespace tovel {

class CommandTable {
 public:
  void add(std::string name, CommandKind kind, SyncBody body);
  // For bodies that answer later (they keep the call and answer once).
  void add_deferred(std::string name, CommandKind kind, DeferredBody body);
  // For bodies that answer raw bytes.
  void add_bytes(std::string name, CommandKind kind, BytesBody body);

  // True when the name is a command (the call is then answered exactly once);
  // false otherwise, and the caller refuses it with "Command {} not found".
  bool invoke(App& app, Invocation inv) const;

  bool contains(const std::string& name) const { return entries_.contains(name); }
  std::vector<std::string> names() const;

 private:
  // The calls of one Ordered command waiting to run, and whether a pool
  // thread is working through them.
  struct Lane {
    std::mutex mu;
    std::deque<std::function<void()>> waiting;
    bool draining = false;
  };
  struct Entry {
    CommandKind kind;
    SyncBody sync;
    DeferredBody deferred;
    BytesBody bytes;
    std::shared_ptr<Lane> lane;  // Ordered commands only
  };
  void add_entry(std::string name, Entry entry);
  std::unordered_map<std::string, Entry> entries_;
};

std::string command_not_found(const std::string& name);

// The application's full table: every area's commands.
std::shared_ptr<CommandTable> build_command_table();

// handler_invoke: the handler installed with the framework.
bool handler_invoke(const CommandTable& table, App& app, Invocation inv);

}  // namespace tovel
