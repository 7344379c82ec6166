// The interrupt-driven serial driver for 8250, 16450 and 16550 UARTs: port slots, the
// PortRecord of each open port with its rings, the interrupt handlers, XON/XOFF and
// RTS/CTS/DTR/DSR flow, the driver table and the exit handler that closes every port.
//
// Every routine clears PortStatus on entry. Opening stores bare error numbers; the other
// routines report through ReportError with 10000 added.
#pragma once

#include <array>
#include <cstdint>

#include "platform/pc/hardware.h"

namespace quillon::door {

// PortOptions bits.
constexpr uint16_t kOptReadAnyString = 0x0001;   // string reads do not wait for a whole one
constexpr uint16_t kOptKeepDelimiter = 0x0002;   // the ending delimiter stays in the result
constexpr uint16_t kOptNoRoomCheck = 0x0004;     // writes do not check the free space first
constexpr uint16_t kOptCaseless = 0x0008;        // delimiter sets match either case
constexpr uint16_t kOptRestoreOnClose = 0x0010;  // closing restores the saved UART state
constexpr uint16_t kOptDropOnClose = 0x0020;     // closing drops DTR and RTS
constexpr uint16_t kOptRaiseOnOpen = 0x0040;     // opening raises DTR and RTS
constexpr uint16_t kOptSecondController = 0x1000;  // kept by the driver: IRQ 8 to 15

// PortStatus numbers (bare; reported ones carry kReported more).
enum PortError : uint16_t {
  kPortOk = 0,
  kPortNoMemory = 8,
  kPortNoHandler = 2900,
  kPortOverrun = 2901,
  kPortParity = 2902,
  kPortFraming = 2903,
  kPortShortBlock = 2920,
  kPortBufferFull = 2921,  // transmit buffer full; on reading: received bytes were dropped
  kPortReceiveEmpty = 2922,
  kPortTimeout = 2923,
  kPortIncomplete = 2924,
  kPortTooLong = 2925,
  kPortAborted = 2926,
  kPortBadSize = 8901,
  kPortBadBaud = 8903,
  kPortBadArgument = 8904,
  kPortNoDriver = 8905,
  kPortNoUart = 8906,
  kPortNeedsReceiveBuffer = 8910,
};
constexpr uint16_t kReported = 10000;

// Result of UartType.
enum UartKind : uint8_t { kNoUart = 0, k8250B = 1, k8250A16450 = 2, k16550 = 3, k16550A = 4 };
const char* UartTypeName(uint8_t type);  // "No UART", "8250B", ...

using ErrorHook = void (*)(void* data, uint16_t error);
using AbortHook = bool (*)();
void DefaultErrorHook(void* data, uint16_t error);
bool DefaultAbortHook();

// Saved UART registers: byte 1 IER, 2 MCR, 3 LCR, 4 and 5 the divisor, 6 the IIR of a
// 16550A; the vector installed before is kept beside the bytes (it is a host function).
struct UartStateArea {
  std::array<uint8_t, 12> bytes{};
  platform::pc::InterruptHandler vector = nullptr;
};

struct PortRecord {
  uint16_t base = 0;
  uint16_t options = 0;
  uint16_t rx_size = 0;
  uint16_t rx_count = 0;
  uint16_t tx_size = 0;
  uint16_t tx_count = 0;
  uint16_t overflow = 0;
  uint16_t xoff_threshold = 0;
  uint16_t xon_threshold = 0;
  uint16_t high_water = 0;
  uint16_t low_water = 0;
  uint32_t baud = 0;
  uint8_t* rx_buffer = nullptr;
  uint8_t* rx_write = nullptr;
  uint8_t* rx_read = nullptr;
  uint8_t* rx_end = nullptr;
  uint8_t* tx_buffer = nullptr;
  uint8_t* tx_write = nullptr;
  uint8_t* tx_read = nullptr;
  uint8_t* tx_end = nullptr;
  uint8_t slot = 0;
  uint8_t vector = 0;
  uint8_t irq = 0;
  uint8_t ier_shadow = 0;
  uint8_t registry_entry = 0;
  uint8_t handler = 0;
  uint8_t msr_shadow = 0;  // change bits 0x01, 0x02 and 0x08 accumulate
  uint8_t mcr_shadow = 0;
  uint8_t lsr_shadow = 0;  // ORed in by every read
  uint8_t lcr_shadow = 0;
  bool soft_flow = false;
  bool tx_held_xoff = false;
  bool xoff_sent = false;
  uint8_t xon_char = 0x11;
  uint8_t xoff_char = 0x13;
  bool tx_idle = true;
  bool buffered_tx = true;
  bool tx_int_on = false;
  bool rx_buffer_present = true;
  bool skip_rearm = false;  // an 8250B: no re-arm at the end of the handler
  uint8_t parity = 0;
  uint8_t data_bits = 8;
  uint8_t stop_bits = 1;
  uint8_t received = 0;
  uint8_t hold_reason = 0;      // 0 none, 1 modem-status lines, 2 XOFF
  uint8_t expected_levels = 0;  // MSR bits that must read 1 for sending
  uint8_t watched_lines = 0;    // MSR bits watched for sending: CTS 0x10, DSR 0x20
  uint8_t active_levels = 0;    // MCR bits that mean ready to receive
  uint8_t flow_lines = 0;       // MCR bits used for receive flow: DTR 0x01, RTS 0x02
  bool rx_held_lines = false;
  bool strip_error_class = false;
  void (*close)(PortRecord*& record) = nullptr;
  ErrorHook error_hook = DefaultErrorHook;
  void* error_hook_data = nullptr;
  AbortHook abort_hook = DefaultAbortHook;
  UartStateArea saved;
};

// Process-wide result of the last operation.
uint16_t PortStatus();
void SetPortStatus(uint16_t status);

// Rows for slots 2 and 3: 0 the 0x3220/0x3228 pair, 1 the 0x3E8/0x2E8 pair, 2 the first on a
// PS/2 and the second elsewhere, 3 the tables as they stand.
uint8_t Com3Com4Selection();
void SetCom3Com4Selection(uint8_t selection);
bool IsPs2Machine();

void OpenPortRecord(PortRecord*& record, uint8_t slot, uint16_t rx_size, uint16_t tx_size);
void OpenPort(PortRecord*& record, uint8_t slot, uint32_t baud, uint8_t parity,
              uint8_t data_bits, uint8_t stop_bits, uint16_t rx_size, uint16_t tx_size,
              uint16_t options);
void ClosePort(PortRecord*& record);
void SetLine(PortRecord* record, uint32_t baud, uint8_t parity, uint8_t data_bits,
             uint8_t stop_bits);
void GetLine(PortRecord* record, bool from_uart, uint32_t& baud, uint8_t& parity,
             uint8_t& data_bits, uint8_t& stop_bits);
void SetModemControl(PortRecord* record, bool dtr, bool rts);
void GetModemControl(PortRecord* record, bool& dtr, bool& rts);
uint8_t GetChar(PortRecord* record);
uint8_t PeekChar(PortRecord* record, uint16_t n);
void PutChar(PortRecord* record, uint8_t byte);
void StartTransmit(PortRecord* record);
bool CharReady(PortRecord* record);
bool TransmitReady(PortRecord* record);
void SendBreak(PortRecord* record);
void ActivateInterrupts(PortRecord* record, bool install_vector);
void DeactivateInterrupts(PortRecord* record, bool restore_vector);
void SaveUartState(PortRecord* record, UartStateArea& area);
void RestoreUartState(PortRecord* record, const UartStateArea& area);
void ReportError(uint16_t error, PortRecord* record);
void SetPortResources(uint8_t slot, uint16_t base, uint8_t irq, uint8_t vector);
uint8_t UartType(uint16_t base, bool presence_test);
void SetFifo(uint16_t base, bool on, uint8_t trigger);

// The table through which a driver is installed; the 21st entry holds put-a-byte again.
struct DriverTable {
  void (*open_port)(PortRecord*&, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, uint16_t,
                    uint16_t, uint16_t);
  void (*open_port_record)(PortRecord*&, uint8_t, uint16_t, uint16_t);
  void (*close_port)(PortRecord*&);
  void (*set_line)(PortRecord*, uint32_t, uint8_t, uint8_t, uint8_t);
  void (*get_line)(PortRecord*, bool, uint32_t&, uint8_t&, uint8_t&, uint8_t&);
  void (*set_modem_control)(PortRecord*, bool, bool);
  void (*get_modem_control)(PortRecord*, bool&, bool&);
  uint8_t (*get_char)(PortRecord*);
  uint8_t (*peek_char)(PortRecord*, uint16_t);
  void (*put_char)(PortRecord*, uint8_t);
  void (*start_transmit)(PortRecord*);
  bool (*char_ready)(PortRecord*);
  bool (*transmit_ready)(PortRecord*);
  void (*send_break)(PortRecord*);
  void (*activate_interrupts)(PortRecord*, bool);
  void (*deactivate_interrupts)(PortRecord*, bool);
  void (*save_uart_state)(PortRecord*, UartStateArea&);
  void (*restore_uart_state)(PortRecord*, const UartStateArea&);
  void (*report_error)(uint16_t, PortRecord*);
  void (*set_port_resources)(uint8_t, uint16_t, uint8_t, uint8_t);
  void (*put_char_again)(PortRecord*, uint8_t);
};
// The driver table after start-up (the UART driver's routines).
DriverTable& Drivers();
// The table as it stands before a driver fills it (every entry answers 8905).
DriverTable DefaultDriverTable();

// The port open in registry entry 1 to 32, or nullptr.
PortRecord* RegisteredPort(uint8_t entry);

// Tests: closes every open port and puts the driver back to its state at start-up.
void ResetDriverForTests();

}  // namespace quillon::door
