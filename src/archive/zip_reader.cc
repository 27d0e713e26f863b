namespace tabulon::archive {}  // filled in by its module
