namespace tabulon::workbook {}  // filled in by its module
