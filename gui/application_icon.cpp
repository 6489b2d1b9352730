/*
 * Registers one embedded PNG per size, eight in all, for Qt to choose from.
 */
#include "gui/application_icon.h"

namespace qb {

QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/quillbox-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace qb
