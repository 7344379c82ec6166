// AnsiScreen: draws on the local screen what the caller's terminal shows. It interprets
// cursor movement, erase and colour sequences and writes every other byte as text; the
// bytes of a sequence it cannot use appear as text (all but the ESC).
#pragma once

#include <array>
#include <cstdint>

namespace quillon::door {

class AnsiScreen {
 public:
  using Hook = void (*)();

  AnsiScreen();
  // Interprets one byte.
  void WriteChar(uint8_t c);

  // The clear hook blanks the screen in the current attribute and homes the cursor; the
  // bell hook sounds 220 Hz for 200 ms. Both start as the screen kit's.
  void SetBellHook(Hook hook) { bell_hook_ = hook; }

  uint8_t state() const { return state_; }
  bool bold() const { return bold_; }
  bool reverse() const { return reverse_; }

  // Tests: the interpreter as at start-up (state, saved cursor, rendition flags, hooks).
  void ResetAllForTests();

 private:
  void Reset();
  void Flush();
  void Execute(uint8_t final_byte);
  void Rendition(int value);
  void Erase(int a, int b, int c, int d);
  void EraseOnRow(int from, int to);

  static constexpr int kMaxPending = 10;
  static constexpr int kMaxParameters = 5;
  static constexpr int kMaxDigits = 5;

  uint8_t state_ = 0;  // 0 text, 1 ESC seen, 2 after ESC "[", 3 after ";", 4 in a number
  std::array<uint8_t, kMaxPending> pending_{};
  int pending_count_ = 0;
  int parameter_count_ = 1;
  std::array<std::array<char, kMaxDigits>, kMaxParameters> texts_{};
  std::array<int, kMaxParameters> text_length_{};
  std::array<int16_t, kMaxParameters> values_{};
  std::array<bool, kMaxParameters> defaulted_{};
  int saved_column_ = 1;
  int saved_row_ = 1;
  bool reverse_ = false;
  bool bold_ = false;
  int width_ = 80;
  int rows_ = 25;
  Hook clear_hook_;
  Hook bell_hook_;
};

// The program's one interpreter.
AnsiScreen& LocalAnsi();

// The screen kit's hooks.
void ClearScreenHook();
void BellHook();

}  // namespace quillon::door
