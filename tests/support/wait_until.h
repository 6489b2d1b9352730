#pragma once
// Waiting on the event loop for something to happen, with a deadline.
#include <functional>

// Runs the event loop (posted deletions included) until done() holds; false when
// the time is up first.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

// True when the event loop still runs a zero-time timer.
bool eventLoopAnswers();
