// The machine's identity on a network, where the store finds its node number: the DOS
// machine name and the answers of the network services that have no host equivalent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::platform::machine {

// DOS machine name (function 5E00h): 15 characters padded with blanks. From
// QUILLON_MACHINE_NAME, else the host name; nothing when neither gives a name.
std::optional<std::string> MachineName();

// NetWare connection number (function DCh): QUILLON_NETWARE_CONNECTION. Nothing when unset,
// as when the carry flag reports no shell.
std::optional<uint8_t> NetWareConnection();
// Connections the file server supports: QUILLON_NETWARE_CONNECTIONS; nothing when unset
// (the server information call failed).
std::optional<uint16_t> NetWareConnectionsSupported();

// The station word that the INT 38h service leaves at ES:0010h: QUILLON_INT38_STATION.
std::optional<uint16_t> Int38Station();
// AL returned by INT 7Fh with AH = 03h: QUILLON_INT7F_STATION.
std::optional<uint8_t> Int7FStation();

}  // namespace quillon::platform::machine
