// SPDX-License-Identifier: Apache-2.0
#include "platform/rendezvous/registry_address.h"

#include <cstring>
#include <string_view>

#include "platform/base/decimal.h"

namespace quarnel {
namespace {

// Because substr clamps to the text's length, a text shorter than `prefix` compares as itself and
// so never matches.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Only ASCII ranges are tested, so the result does not depend on the locale the way std::isalnum
// would.
bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A user or host name: letters, digits, '.', '_' and '-', not starting with
// '-' (ssh would take it for an option). The same characters are all that
// ssh's own tokens such as %h may carry into a ProxyCommand.
bool isPlainName(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    for (const char c : name) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// The inside of [...]: an IPv6 address, with an optional %zone.
bool isBracketedHost(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        if (!isAlnum(c) && c != ':' && c != '.' && c != '%') return false;
    }
    return true;
}

// 1 to 65535, decimal digits only.
bool isPort(std::string_view port) {
    // The size check bounds the digits before parsing, and value >= 1 rules out port 0.
    uint64_t value = 0;
    return port.size() <= 5 && parseDecimal(port, 65535, &value) && value >= 1;
}

// Example: "alice@host:2222/srv/q" gives user "alice", host "host", port "2222" and path "/srv/q",
// so argv ends "-l alice -p 2222 -- host" followed by the single word "quarnel-bridge '/srv/q'".
status_t sshCommand(std::string_view rest, std::vector<std::string>* argv) {
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

    std::string_view user;
    std::string_view hostPort = authority;
    // The split is at the first '@', so any further '@' stays in hostPort and fails the host check
    // below.
    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
        user = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        if (!isPlainName(user)) return ERR_BAD_VALUE;
    }
    std::string_view host;
    std::string_view port;
    // For "[]" the host is empty and isBracketedHost rejects it; after ']' only nothing or ":PORT"
    // may follow, and `port` is set inside the condition.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return ERR_BAD_VALUE;
        host = hostPort.substr(1, close - 1);
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !isPort(port = after.substr(1)))) {
            return ERR_BAD_VALUE;
        }
        if (!isBracketedHost(host)) return ERR_BAD_VALUE;
    } else {
        // An unbracketed IPv6 address such as "::1" gives an empty host and the port ":1", and
        // fails here.
        const size_t colon = hostPort.find(':');
        host = hostPort.substr(0, colon);
        if (colon != std::string_view::npos && !isPort(port = hostPort.substr(colon + 1))) {
            return ERR_BAD_VALUE;
        }
        if (!isPlainName(host)) return ERR_BAD_VALUE;
    }

    // `remote` travels as one argv word that the far side's shell reparses, which is why the path
    // is quoted and never passed bare.
    std::string remote = kBridgeProgram;
    if (!path.empty()) {
        std::string quoted;
        if (status_t status = quoteForShell(path, &quoted); status != OK) return status;
        remote += " " + quoted;
    }
    // -T: no terminal, the session carries bytes. BatchMode: never ask for
    // a password or a host key on a terminal; ssh fails instead, and says
    // why on standard error. Everything else comes from the user's
    // configuration, agent and known hosts.
    *argv = {"ssh", "-T", "-o", "BatchMode=yes"};
    // Options go before "--", so a host can never be read as one.
    if (!user.empty()) argv->insert(argv->end(), {"-l", std::string(user)});
    if (!port.empty()) argv->insert(argv->end(), {"-p", std::string(port)});
    argv->insert(argv->end(), {"--", std::string(host), remote});
    return OK;
}

}  // namespace

bool isBridgeAddress(const std::string& address) {
    return startsWith(address, kSshScheme) || startsWith(address, kExecScheme);
}

status_t bridgeCommand(const std::string& address, std::vector<std::string>* argv) {
    if (startsWith(address, kSshScheme)) {
        return sshCommand(std::string_view(address).substr(std::strlen(kSshScheme)), argv);
    }
    if (!startsWith(address, kExecScheme)) return ERR_BAD_VALUE;
    // Words are split here with no shell involved; an empty or all-blank command gives no words
    // and fails below.
    if (status_t status = splitWords(address.substr(std::strlen(kExecScheme)), argv); status != OK) {
        return status;
    }
    return argv->empty() ? ERR_BAD_VALUE : OK;
}

status_t splitWords(const std::string& text, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool inWord = false;
    // inWord is set by any non-blank, quotes included, so "a '' b" gives the three words "a", "",
    // "b".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words->push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (++i == text.size()) return ERR_BAD_VALUE;
            word += text[i];
        } else if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return ERR_BAD_VALUE;
            word.append(text, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return ERR_BAD_VALUE;
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    ++i;
                }
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    // This pushes the last word, which has no blank after it.
    if (inWord) words->push_back(std::move(word));
    return OK;
}

// Example: "it's" becomes 'it'\''s'. The closing quote ends the string, \' adds a literal quote,
// and a new quote reopens it. Bytes of 0x80 and above pass through unchanged.
status_t quoteForShell(const std::string& text, std::string* quoted) {
    quoted->assign(1, '\'');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '!' || c == '\\') return ERR_BAD_VALUE;
        if (c == '\'') {
            *quoted += "'\\''";
        } else {
            *quoted += c;
        }
    }
    *quoted += '\'';
    return OK;
}

}  // namespace quarnel
