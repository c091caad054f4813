// The daemon's bodies of the interface class: each operation forwards to the
// implementation that SensorControlInternal put behind d_.
#include "sensor_control.h"

#include "sensor_control_impl.h"

namespace {

SensorControlImpl* impl(void* d) { return static_cast<SensorControlImpl*>(d); }

}  // namespace

std::string SensorControl::getVersion() { return impl(d_)->getVersion(); }
uint64_t SensorControl::getSystemTime() { return impl(d_)->getSystemTime(); }
int SensorControl::setSerialNumber(const std::string& sn) { return impl(d_)->setSerialNumber(sn); }
std::string SensorControl::getSerialNumber() { return impl(d_)->getSerialNumber(); }
DeviceStatus SensorControl::getDeviceStatus() { return impl(d_)->getDeviceStatus(); }
int SensorControl::installPack(const std::string& version) { return impl(d_)->installPack(version); }
int SensorControl::uninstallPack(const std::string& version) { return impl(d_)->uninstallPack(version); }
std::vector<std::string> SensorControl::getPackList() { return impl(d_)->getPackList(); }
double SensorControl::getUploadProcess(const std::string& name) { return impl(d_)->getUploadProcess(name); }
int SensorControl::dowloadFiles(const std::string& name) { return impl(d_)->dowloadFiles(name); }
int SensorControl::compressFiles(const std::string& name) { return impl(d_)->compressFiles(name); }
int SensorControl::reboot() { return impl(d_)->reboot(); }
