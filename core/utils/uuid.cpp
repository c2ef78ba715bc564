/*
 * Makes random UUID texts with Qt, raising its lower-case hex digits.
 */
#include "core/utils/uuid.h"

#include <QUuid>

namespace quorvane {

std::string newUUIDString() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace quorvane
