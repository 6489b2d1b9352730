#pragma once
// Runs a program on one file and waits for it to end, without a shell.
#include <QString>

namespace qb {

// Starts `program` with the argument list {program, filePath}, searching PATH when the
// name holds no "/", and waits for it to end. Returns false when it could not be
// started; its exit status is of no interest.
bool runEditorAndWait(const QString &program, const QString &filePath);

} // namespace qb
