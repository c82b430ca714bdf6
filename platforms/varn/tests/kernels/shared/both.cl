// the shared variant
