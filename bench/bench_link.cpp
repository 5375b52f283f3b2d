/*
 * Brings up one linked phone session for a benchmark and takes it down again. The bus becomes the
 * default context before the library starts, and the constructor then waits until the status
 * callback sets a shared flag. A helper writes the configuration.
 */
#include "bench/bench_link.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libkslink/ks_link.h"

namespace bench {
namespace {
std::atomic<int> g_connected{0};

void on_status(int status, int) {
  if (status == KSLINK_STATUS_CONNECTED) g_connected = 1;
}
}  // namespace

LinkedPhone::LinkedPhone(bool timing, phonesim::PhoneConfig config, int audio) {
  usb::TimingModel model;
  model.enabled = timing;
  bus->set_timing(model);
  usb::set_default_context(bus);
  kl_usb_init();
  kl_set_connect_status_cbk(on_status);
  phone = std::make_unique<phonesim::Phone>(bus, config);
  phone->plug();
  // Cleared before kl_aoa_start, so that a value left from an earlier link cannot end the wait
  // below.
  g_connected = 0;
  kl_session_reset();
  kl_aoa_start(config.vid, config.pid, audio);
  while (!g_connected.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LinkedPhone::~LinkedPhone() {
  kl_link_shutdown();
  phone.reset();
  kl_usb_exit();
  usb::set_default_context(nullptr);
}

std::string write_bench_config(const std::string& extra) {
  const auto conf = std::filesystem::temp_directory_path() / "kslink_bench.conf";
  std::ofstream(conf) << "[libforkslink]\nlogPrint_Flag=0\n" << extra;
  setenv("KSLINK_CONF", conf.c_str(), 1);
  return conf.string();
}

}  // namespace bench
