// The fixed texts of the node layer: fatal errors, Wildcat file failures, the BiModem log
// check, the activity log's lines and the node files' erase failures. Byte for byte what
// the sysop sees; kept together so every message is found here.
#pragma once

namespace quillon::node::msg {

// Node environment.
inline constexpr char kNoHomePath[] = "You Forgot To Set The HOMEPATH For This Node";
inline constexpr char kNoNodePath[] = "You Forgot To Set The NODEPATH For This Node";

// A node number in use by another running program (row 20 after "Error", then row 21).
inline constexpr char kNodeInUse[] = "Node ";  // + the number + kNodeInUseEnd
inline constexpr char kNodeInUseEnd[] = " is in use by another program: this one ends.";
inline constexpr char kNodeInUseHint[] =
    "Each node needs its own node number (WCNODEID).";

// Fatal-error labels.
inline constexpr char kFatalLabel[] = "Error";
inline constexpr char kPwListFatalLabel[] = "* ERROR * ";

// Open failures (through FatalError).
inline constexpr char kConfigOpenFailed[] =
    "Open_ConfigFile Failed - MakeWild.Dat could not be located";
inline constexpr char kNodeOpenFailed[] =
    "Open_NodeFile Failed - NodeInfo.Dat could not be located";
inline constexpr char kSecOpenFailed[] = "Open_SecFile Failed - SecLevel.Dat could not be located";
inline constexpr char kAreaOpenFailed[] =
    "Open_FileFile Failed - FileArea.Dat could not be located";
inline constexpr char kNodeUpdateOpenFailed[] = "UpDateNodeFile Failed - NodeInfo.Dat was not found";
inline constexpr char kMasterUpdateOpenFailed[] =
    "UpDateMInfo Failed - NodeInfo.Dat (MasterInfo) was not found";

// Read failures (followed by the DOS error code).
inline constexpr char kConfigReadFailed[] = "Error reading MakeWild.Dat - ";
inline constexpr char kNodeReadFailed[] = "Error reading NodeInfo.Dat - ";
inline constexpr char kSecReadFailed[] = "Error reading SecLevel.Dat - ";
inline constexpr char kAreaReadFailed[] = "Error reading FileArea.Dat - ";

// PWLIST's readers.
inline constexpr char kPwListNoMakeWild[] =
    "ERROR - MAKEWILD.DAT does Not exist in this sub-directory!";
inline constexpr char kPwListMakeWildReadFailed[] = "ERROR - reading MAKEWILD.DAT - IOResult = ";
inline constexpr char kPwListNoNodeInfo[] = "Can't find NODEINFO.DAT - aborting. ";
inline constexpr char kPwListNodeInfoReadFailed[] = "Error - reading NODEINFO.DAT - IOResult = ";

// BIMODEM.LOG.
inline constexpr char kSettleDlNoLog[] = "BIMODEM.LOG could not be located or is 0 bytes";
inline constexpr char kSettleUlLogLabel[] = "Error ";
inline constexpr char kSettleUlNoLog[] = "BIMODEM.LOG could not be located or was 0 bytes";

// Activity log lines (six leading blanks as the BBS writes its own).
inline constexpr char kActivityCancelled[] = "      * Upload cancelled by caller for file: ";
inline constexpr char kActivityUploadFile[] = "      * File [";
inline constexpr char kActivityUploadArea[] = "] UPLOADED via BiModem into ";
inline constexpr char kActivityUploadDesc[] = "      - Desc: ";
inline constexpr char kActivityDownloadFile[] = "      * File [";
inline constexpr char kActivityDownloadArea[] = "] downloaded from (Area ";
inline constexpr char kActivityDownloadRate[] = ") via BiModem (CPS = ";
inline constexpr char kActivityDownloadEnd[] = ")";

// Erase failures (row 20, column 1, attribute 15, after the local screen is cleared).
inline constexpr char kEraseFailed[] = "ERROR - Could not erase ";  // + the file's name
inline constexpr char kDoorSysName[] = "DOOR.SYS";
inline constexpr char kScanBadName[] = "SCANFILE.BAD";
inline constexpr char kSwapFileName[] = "SETTLEDL.$$$";  // the upload scan's swap file
inline constexpr char kDszLogName[] = "DSZ.LOG";
inline constexpr char kPathListName[] = "BIMODEM.";  // + NodeSuffix
inline constexpr char kUlAreaName[] = "ULAREA.";     // + NodeSuffix

}  // namespace quillon::node::msg
