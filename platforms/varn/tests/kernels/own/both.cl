// the own variant wins over the shared one
