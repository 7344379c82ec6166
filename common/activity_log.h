// The node's activity log (ACTIVITY.nnn in the home directory), the DOOR.SYS drop file that
// SETTLEDL writes for the upload scan, and the erasing of the node's work files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillon::node {

// The activity log's lines.
std::string CancelledUploadLine(std::string_view file_name);
// The two lines of an upload: the file name as given (the caller upper-cases it) with the
// area's name, then the description as given (the caller trims it).
std::string UploadLine(std::string_view file_name, std::string_view area_name);
std::string DescriptionLine(std::string_view description);
std::string DownloadLine(std::string_view file_name, uint16_t area, std::string_view rate_text);

// Opens home path + "ACTIVITY." + NodeSuffix for appending, writes the line(s) with CR LF,
// closes it; a control character in a line is written as \xHH, so a line stays one line.
// The log is opened through a symbolic link: a sysop may keep it in a log directory. A
// missing log is created (Wildcat! makes it; the lines would be lost otherwise). A log that
// cannot be opened or written is passed over without a word: the lines are not essential to
// the run, and the failure is nobody else's (no status carries over to a later file
// operation).
void AppendActivity(std::string_view line);
void AppendActivity(std::string_view line1, std::string_view line2);

// The activity log's length now (0 when there is none).
uint32_t ActivityLength();
// The lines of a record whose settlement was cut short after its state noted the log's
// length `before`: what of them reached the log then is not written twice. Lines found
// there that are not these (the log was changed meanwhile) leave all of them to be added.
void ResumeActivity(std::initializer_list<std::string_view> lines, uint32_t before);

// The 21 lines of DOOR.SYS for the caller, each with CR LF (the caller's record read again
// by LoadCallerRecord beforehand).
std::string DoorSysText();
// DOOR.SYS line 17: month right-aligned in two places, day and two-digit year with zeros.
std::string DoorSysDate(uint16_t day_number);

// Loads the caller's record again and writes node path + "DOOR.SYS", replacing an old one.
// Line 14 carries the caller's password field, so the file is made new, readable and
// writable by its owner only (a link or another file found at the name is removed, never
// written through: dos::CreateOwnerOnly), and an exit handler put in front of the exit
// chain erases it on every way out of the program (FatalError, the I/O error stop, a
// signal) until EraseDoorSys has run.
// A failure to create or write it ends the program with the I/O error stop.
void WriteDoorSys();

// The erasures. A failure clears the local screen and writes "ERROR - Could not erase " +
// the name at row 20, column 1, attribute 15; the program goes on.
void EraseDoorSys();                      // always tried
void EraseScanBad();                      // node path + "SCANFILE.BAD", when it exists
// Node path + `name`: when it exists (after an upload), or always tried (before the walk).
void EraseDescFile(const std::string& name, bool only_when_present = true);
// SETTLEUL: EP\DSZ.LOG, EP\BIMODEM.nnn and EP\ULAREA.nnn, each when it exists.
void EraseTransferFiles();

// Tests: forgets that DOOR.SYS was written.
void ResetDoorSysForTests();

}  // namespace quillon::node
