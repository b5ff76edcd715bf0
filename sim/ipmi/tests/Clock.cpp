// The virtual clock the driver library reads while the tests run.
double g_virtualNow = 1000;
extern "C" __attribute__((visibility("default"))) double tarn_sim_now(void) { return g_virtualNow; }
