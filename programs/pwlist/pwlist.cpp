// PWLIST's password list and its screen attributes.
#include "programs/pwlist/pwlist.h"

#include <string>

#include "common/control_characters.h"
#include "common/database.h"
#include "common/db_keys.h"
#include "common/file_db.h"
#include "common/file_db_access.h"
#include "common/node_env.h"
#include "common/wildcat_files.h"
#include "platform/idle.h"
#include "platform/runtime.h"
#include "programs/pwlist/messages.h"
#include "store/store.h"

namespace quillon::pwlist {
namespace {

namespace rt = platform::rt;
namespace window = platform::window;

constexpr uint8_t kColourMode = 3;
constexpr int16_t kPasswordKey = 4;
constexpr int kBlinks = 10;
constexpr uint32_t kBlinkMs = 500;
constexpr int kNoRecordsRow = 12;
constexpr int kGeneratingRow = 2;

void BlinkNoRecords(uint8_t attr) {
  // `sizeof` counts the terminating zero, hence the minus one. With equal length the blanks are
  // centred on the same cells as the text and wipe it whole.
  const std::string blanks(sizeof msg::kNoRecords - 1, ' ');
  for (int i = 0; i < kBlinks; ++i) {
    window::WriteCentred(kNoRecordsRow, attr, msg::kNoRecords);
    platform::idle::Delay(kBlinkMs);
    window::WriteCentred(kNoRecordsRow, attr, blanks);
    platform::idle::Delay(kBlinkMs);
  }
}

// The next entry of key 4 read into `file`; false at the end of the walk. An entry whose
// record cannot be read whole is passed over: the buffer then holds part of it or the
// previous record, and neither is a line to trust.
bool NextEntry(db::FileRecord& file) {
  for (;;) {
    int32_t ref = 0;
    std::string key;
    db::RetriedNextKey(db::DatabaseSlot::File, kPasswordKey, ref, key);
    // The step reports through the shared status, so this is tested before `ref` is used. Any
    // status that is not ok ends the walk, a failure as well as the end of the index.
    if (!store::StoreStatus.ok) return false;
    if (db::ReadFileRecord(ref, file)) return true;
  }
}

}  // namespace

ScreenAttributes ChooseAttributes(uint8_t video_mode) {
  if (video_mode == kColourMode) return ScreenAttributes{{31, 31, 31}, 27, 30, {49, 49, 49}, 49};
  return ScreenAttributes{{7, 7, 7}, 15, 15, {112, 112, 112}, 112};
}

void GeneratePasswordList(const ScreenAttributes& attrs) {
  db::OpenFileDatabase();
  const int32_t used = db::RetriedUsedRecords(db::DatabaseSlot::File);
  if (used <= 0) {
    BlinkNoRecords(attrs.notice);
    db::CloseAllDatabases();
    return;
  }
  db::RetriedClearKey(db::DatabaseSlot::File, kPasswordKey);
  window::WriteCentred(kGeneratingRow, attrs.status, msg::kGenerating);

  db::FileRecord file;
  bool current = NextEntry(file);
  rt::TextFile list;
  list.Assign(msg::kPasswordFile);
  rt::IoCheck(list.RewriteOwnerOnly());
  // Every record has one key-4 entry: more entries than records means a damaged index.
  for (int32_t visited = 0; current && visited < used; ++visited) {
    if (file.HasPassword()) {
      // One file, one line: a control character a record holds is written as \xHH.
      const std::string line = file.FileName() + "," + db::UpperCase437(file.Password());
      rt::IoCheck(list.WriteLine(node::EscapedControlCharacters(line)));
    }
    current = NextEntry(file);
  }
  rt::IoCheck(list.Close());
  db::CloseAllDatabases();
}

}  // namespace quillon::pwlist
