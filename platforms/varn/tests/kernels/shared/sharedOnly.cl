/* bytes above 0x7f: Ã© ÿ, trigraph-like ??= and a line splice \
 */
