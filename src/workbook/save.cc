#include "workbook/workbook.h"

namespace tabulon::workbook {

Status Workbook::save() { return Error("saving is not available yet"); }

}  // namespace tabulon::workbook
