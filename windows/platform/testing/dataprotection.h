#pragma once
// Test controls for data protection: who the current Windows user is, and which machine this is.
#include <exception>
#include <string>

#include "platform/dataprotection.h"

namespace plat::testing {

// The security identifier of the user the process runs as. A fresh process runs as one fixed user.
void SetCurrentUser(std::wstring sid);
std::wstring CurrentUser();
// The machine's own secret; a fresh process derives it from the machine's identity, so data
// protected by one run unprotects in the next.
void SetMachineSecret(std::string secret);
// Protecting fails with this error (the user's keys cannot be reached) until cleared with nullptr.
void FailProtection(std::exception_ptr error);

}  // namespace plat::testing
