// One program per node number: every program takes its node's place in the BBS's node lock
// file at start and holds it until it ends, so that a second node started with the same
// number (on this host or another one sharing the BBS directory) is turned away before it
// touches the node's files or the shared stores, whose per-node slots would otherwise be
// shared by two programs that never hear of each other's changes.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::node {

// The lock file, in the home directory (PWLIST: the current directory).
inline constexpr char kNodeLockName[] = "QUILLON.NOD";

// Locks the byte at offset `node` of `directory` + QUILLON.NOD for the rest of the process.
// True when taken (or already held by this process); false when another program holds it.
// A lock file that cannot be made or locked for any other reason (a read-only directory, a
// file system without locks) leaves the node unguarded: the program runs as it always did.
bool TakeNodeLock(const std::string& directory, uint8_t node);
// Tests: gives the lock up again.
void ReleaseNodeLock();

// The door programs, right after the node number is known: the node's lock, or the
// program ends with the message naming the node number on the local screen. Then what a
// killed program can leave in the node directory goes before anything else runs: DOOR.SYS
// (it holds the caller's password field) and the upload scan's swap file SETTLEDL.$$$.
void ClaimNode();
// PWLIST: the lock in the current directory for its node number; PWLIST's own error form.
void ClaimPwListNode();

// What a killed program leaves in node path: erased when present, quietly.
void EraseLeftovers();

}  // namespace quillon::node
