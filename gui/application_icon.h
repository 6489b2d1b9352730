#pragma once
// The program's icon: the pictures the package installs into the icon theme, built
// into the program so that a copy run from its build folder shows them as well.
#include <QIcon>

namespace qb {

QIcon applicationIcon();

} // namespace qb
