// What the stand-in programs share: their output lines, their logging, and signals
// delivered through a descriptor so that the main thread can wait for a signal and an
// event at once.
#pragma once

#include <signal.h>

#include <initializer_list>

#include "platform/platform.h"

namespace standin {

// One line "<tag>: <text>" on standard output, written at once so that lines of several
// threads and processes sharing the stream never mix.
void say(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line exactly as given, written the same way: the lines other programs look for.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Errors and warnings on standard error (used as it is, never reopened by path);
// KSLINK_DEBUG selects more.
void init_logging();

// false, after the line "error: runtime folder ... <why>" on standard output, when the
// runtime folder (KSLINK_RUNTIME_DIR) must not be used: the program then refuses to
// start, as any other folder would miss its peers' named objects.
bool runtime_dir_usable();

// Blocks the signals in this and every later thread (so construct it before starting any
// thread) and hands them out through wait().
class Signals {
 public:
  explicit Signals(std::initializer_list<int> signals);
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The next signal's number, or 0 when `also` was set first.
  int wait(platform::Event* also = nullptr);
  // For a caller's own poll(): readable when a signal is pending; take() reads it.
  int fd() const { return fd_; }
  int take();

 private:
  sigset_t set_;
  int fd_ = -1;
};

}  // namespace standin
