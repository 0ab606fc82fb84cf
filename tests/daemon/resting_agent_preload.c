/* A library that root preloads for every program (/etc/ld.so.preload), as a security agent or a
 * desktop shim does: it does nothing. Test code, installed nowhere. */
int vantrel_test_resting_agent(void) {
  return 0;
}
