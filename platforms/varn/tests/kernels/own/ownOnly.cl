KERNEL void ownOnly() {
    // CRLF line ends, a tab:	here, a backslash \ and "quotes"
}