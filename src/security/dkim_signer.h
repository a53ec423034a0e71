// The DKIM-Signature header (RFC 6376) of a finished message text, with the key of a DkimConfig or of a DK file.
// A failure is written to the message's log and gives an empty header: the message then goes out unsigned.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "idl/interfaces.h"
#include "security/dkim_settings.h"

// Receives the lines that explain a failure, as the message's log file takes them.
using DkimLog = std::function<void(std::string_view text)>;

// The whole header ending in CRLF, or empty.
std::string SignWithDkimConfig(const DkimSettings& settings, std::string_view message, const DkimLog& log);

// A DK file is a short text of "key: value" lines: dk_s, dk_d, PFXPath, PFXPassword, CertStore, CertStoreName,
// CertSubjectName, method, SignedHeader, RSAType. `publicKey` receives the base64 DER public key of the certificate
// once it is loaded. `path` is in the ANSI code page.
std::string SignWithDkFile(std::string_view message, std::string_view path, std::string& publicKey, const DkimLog& log);

// What the builder puts in front of a finished message: the signature with the settings of `config` when there is
// one, else with the DK file when a path was given, else nothing.
std::string DkimSignatureFor(IDkimConfig* config, std::string_view dkFilePath, std::string_view message,
                             std::string& publicKey, const DkimLog& log);

// "X-Dkim-Json: " and the base64 of the settings' JSON on one line, with CRLF; empty without a config.
std::string GetDkimJsonHeader(IDkimConfig* config);

// Appends the text to the log file (UTF-8 name). True also when there is no file or no text.
bool WriteLog(std::string_view utf8LogFile, std::string_view text);
