#pragma once
// How the server reports failure: its one error rule.
//
// The rule for everything in server/: a function that can fail returns a Result
// (server/result.h): Result<T> holds either the value or the reason it could not be
// had, Result<> either success or the reason. The reason is one short line of text,
// ready for the log or for standard error (bytes from outside made printable first).
// No out-parameters for errors, no exceptions, no bare bool or optional for a
// failure. A check whose "no" is an answer rather than a failure (isValidUser(),
// verify()) returns bool.
//
// Result and Failure are base's (base/result.h): qb::serve, inside qb, names them
// without an alias of its own.
#include "base/result.h"
