// A tiny loadable module: copies of it play the conduit library and its
// language module in the module start-up tests.
extern "C" __attribute__((visibility("default"))) int SormelConduitProbe() {
  return 7;
}
