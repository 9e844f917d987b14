#pragma once
// Starting a program for a benchmark round, the resident memory of its
// process tree, and stopping it with every process it started.
//
// The benchmark makes itself a child subreaper (PR_SET_CHILD_SUBREAPER), so
// helpers whose parent dies (the web engine's processes) become its children
// and are reaped here rather than left to PID 1.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "private_dirs.hpp"

namespace kelto::bench {

// Makes this process the reaper of its orphaned descendants. Call once, first.
void become_subreaper();

// Starts `argv` with HOME and XDG_{CONFIG,DATA,CACHE,STATE}_HOME moved into
// `home` and its output in `log`; -1 when fork fails.
pid_t launch(const std::vector<std::string>& argv, const kelto::test::private_dirs& home, const std::string& log);

// Whether `pid` (a child) has ended; reaps it when it has.
bool has_ended(pid_t pid);

struct process_memory {
  pid_t pid = 0;
  std::string name;  // comm
  long rss_kib = 0;
  long pss_kib = 0;
};

// `root` and all its descendants, with their resident (RSS) and proportional
// (PSS) memory.
std::vector<process_memory> process_tree_memory(pid_t root);

// CPU time that `pid` has run so far, all its threads, in nanoseconds
// (schedstat); 0 when it is gone.
std::uint64_t cpu_ns(pid_t pid);

// The descendants of `root` whose command name begins with `prefix`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& prefix);

// Ends `root` (SIGTERM, then SIGKILL after `grace`) and then waits for every
// child of this process, including orphans handed to it, killing those still
// alive after `grace`.
void stop_and_reap(pid_t root, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Reaps every child of this process (SIGKILL after `grace`).
void reap_all_children(std::chrono::milliseconds grace = std::chrono::seconds(5));

// Asks every child of this process to end (SIGTERM), then reaps them all.
void terminate_children(std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace kelto::bench
