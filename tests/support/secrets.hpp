#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qora::support {

// Values that no process under test may ever write out: passwords, password hashes, session
// tokens. Tests record them as they learn them, and every ChildProcess looks for all of them in
// its standard output and error when it ends. A value counts as written in any form a log line
// could carry it: as it is, percent-decoded, or escaped as a JSON string.
void recordSecret(std::string_view value);

// Records what an environment hands a process in confidence: the value of every variable whose
// name ends in PASSWORD, and the password of every URL with user information.
void recordSecretsOf(const std::map<std::string, std::string>& environment);

// Every recorded value, in the form found, that occurs in `text`.
std::vector<std::string> secretsIn(std::string_view text);

// A secret shown safely in a failure message: its first two characters and its length.
std::string masked(std::string_view secret);

}  // namespace qora::support
