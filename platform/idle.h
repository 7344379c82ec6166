// Waiting. Every wait of the system (line input, transmit room, drain, delays) calls Idle,
// which blocks in poll on the registered sources (lines, keyboard) with a short timeout,
// runs the safe-point hooks (interrupt delivery) and mirrors the screen. Nothing spins.
//
// SIGHUP and SIGTERM (the caller's session ended) are noted and end the program through the
// exit chain at the next Idle.
#pragma once

#include <cstdint>
#include <functional>

namespace quillon::platform::idle {

// Waits at most `max_ms` for a source to become ready, then serves it.
void Idle(int max_ms = 55);
// Waits `ms` milliseconds through Idle.
void Delay(uint32_t ms);

// A descriptor watched by Idle: `on_ready` runs with poll's revents.
using SourceId = int;
SourceId AddSource(int fd, short events, std::function<void(short revents)> on_ready);
void SetSourceEvents(SourceId id, short events);
void RemoveSource(SourceId id);

// Runs after every poll (and whenever DeliverSafePoints is called).
using HookId = int;
HookId AddSafePoint(std::function<void()> hook);
void RemoveSafePoint(HookId id);
void DeliverSafePoints();

// SIGHUP/SIGTERM handling: installed by InstallSignalHandlers (program start-up).
void InstallSignalHandlers();
bool TerminationRequested();

// The door programs: a SIGHUP (the BBS ended the caller's session) ends the call, not the
// program. HangupReceived() turns true, the door console sees the carrier gone, and the
// program finishes its accounting without the caller. SIGTERM and SIGINT still end the
// program through the exit chain at the next wait.
void SetHangupEndsCallOnly(bool on);
bool HangupReceived();

}  // namespace quillon::platform::idle
