// SPDX-License-Identifier: Apache-2.0
// The forms a registry address may take: a socket path, or a command whose
// standard input and output reach a quarnel-bridge next to the registry
// (`ssh://[USER@]HOST[:PORT][/PATH]`, `exec:COMMAND ARGS...`). Nothing here
// runs anything or passes a word through a shell.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace quarnel {

inline constexpr char kSshScheme[] = "ssh://";
inline constexpr char kExecScheme[] = "exec:";
// The program that ssh runs on the far side.
inline constexpr char kBridgeProgram[] = "quarnel-bridge";

// Whether `address` names a bridge (starts with ssh:// or exec:) rather
// than a socket path.
bool isBridgeAddress(const std::string& address);

// The command that opens the session to a bridge: the argument vector for
// a program found on PATH. ERR_BAD_VALUE for an address that is not a
// bridge's or does not parse (see docs/protocol.md, "Registry addresses").
//
// ssh://[USER@]HOST[:PORT][/PATH] gives
//   ssh -T -o BatchMode=yes [-l USER] [-p PORT] -- HOST "quarnel-bridge ['PATH']"
// where PATH (from its '/' on) is single-quoted for the far side's login
// shell, which runs what ssh sends. HOST may be an IPv6 address in brackets.
//
// exec:COMMAND ARGS... is split into words at blanks; '...' takes its text
// as it is, "..." too except that \" and \\ stand for " and \, and a
// backslash outside quotes takes the next character as it is. Nothing is
// expanded.
[[nodiscard]] status_t bridgeCommand(const std::string& address, std::vector<std::string>* argv);

// The words of `text`, split as exec: splits them. ERR_BAD_VALUE for an
// unterminated quote or a trailing backslash.
[[nodiscard]] status_t splitWords(const std::string& text, std::vector<std::string>* words);

// `text` as one word for a POSIX shell: single-quoted, each ' written as
// '\''. ERR_BAD_VALUE for text no common login shell takes back unchanged
// inside such quotes: control characters, '!' (history in csh) and '\'
// (an escape inside single quotes in fish).
[[nodiscard]] status_t quoteForShell(const std::string& text, std::string* quoted);

}  // namespace quarnel
