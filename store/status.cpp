// The keyed store's status variable and the classes of its error numbers.
#include "store/status.h"

namespace quillon::store {

Status StoreStatus;
// ClearStatus resets only the valid flag here, so the other fields may still hold an earlier
// failure; check valid before reading them.
ErrorDetail StoreErrorDetail;

std::string ErrorDetailText() {
  const ErrorDetail& d = StoreErrorDetail;
  if (StoreStatus.ok || !d.valid) return "";
  std::string text = d.file;
  // The space goes in only behind existing text, so with an empty file name the result starts
  // directly with "key 2".
  const auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    text += (text.empty() ? "" : " ") + part;
  };
  if (d.key != 0) add("key " + std::to_string(d.key));
  if (d.page != 0) add("page " + std::to_string(d.page));
  if (d.record != 0) add("record " + std::to_string(d.record));
  std::string why = d.what;
  if (d.host.error != 0) why += (why.empty() ? "" : ", ") + d.host.Text();
  if (d.dos_error != 0) {
    why += (why.empty() ? "" : ", ") + ("DOS error " + std::to_string(d.dos_error));
  }
  if (!why.empty()) text += (text.empty() ? "" : ": ") + why;
  return text;
}

void NoteFileFailure(const std::string& file, uint16_t dos_error) {
  ErrorDetail& d = StoreErrorDetail;
  // The first note wins until ClearStatus runs, so a later note in the same operation cannot
  // replace the earlier cause.
  if (d.valid) return;
  d = ErrorDetail{true, dos_error, platform::dos::LastHostError(), file, 0, 0, 0, ""};
}

void NoteDamage(const std::string& file, int key, int32_t page, int32_t record,
                const std::string& what) {
  ErrorDetail& d = StoreErrorDetail;
  if (d.valid) return;
  d = ErrorDetail{true, 0, {}, file, key, page, record, what};
}

namespace {

// Both bounds are inclusive.
bool In(uint16_t e, uint16_t lo, uint16_t hi) { return e >= lo && e <= hi; }

}  // namespace

int ClassOf(uint16_t e) {
  // Tested in this order, so 10110 is temporary although it lies in a hard-failure range.
  if (e == 0) return 0;
  if (e == 9900 || e == 9903 || In(e, 10200, 10299) || e == 10410 || e == 10413) return 1;
  if (e == 10110 || e == 10330 || e == 10332 || e == 10335 || e == 10355 ||
      In(e, 10359, 10374) || In(e, 10380, 10389) || e == 10397) {
    return 2;
  }
  if (In(e, 10001, 10009)) return 3;
  // 10358 falls between the retryable 10355 and 10359 but is hard, so a caller that retries on
  // class 2 stops at once.
  if (e == 9901 || e == 9902 || In(e, 9904, 9910) || e == 10000 || In(e, 10010, 10199) ||
      In(e, 10300, 10310) || e == 10315 || In(e, 10320, 10322) || In(e, 10340, 10342) ||
      e == 10345 || e == 10356 || e == 10357 || e == 10358 || In(e, 10375, 10379) || e == 10390 ||
      e == 10393 || e == 10396 || e == 10398 || In(e, 10411, 10412) || e == 10420 ||
      e == 10425 || e == 10430) {
    return 4;
  }
  // A number outside every list ends here, for example 10350; a new error number needs a place
  // above.
  return 99;
}

// After FailNotFound the number is 0, so this answers 0 although ok is false; test ok as well.
int ErrorClass() { return ClassOf(StoreStatus.error); }

}  // namespace quillon::store
