namespace tabulon::server {}  // filled in by its module
