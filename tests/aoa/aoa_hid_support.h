// A simulated phone switched into accessory mode by the accessory layer, so that HID
// requests go to it through the layer's accessory handle; and readers of the HID requests
// it received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "phonesim/phone.h"
#include "tests/aoa/aoa_test_support.h"

namespace aoatest {

class AccessoryPhone : public AoaBus {
 protected:
  void SetUp() override {
    AoaBus::SetUp();
    if (HasFatalFailure()) return;
    phone_ = std::make_unique<phonesim::Phone>(bus_);
    phone_->plug();
    const phonesim::PhoneConfig& c = phone_->config();
    ASSERT_EQ(if_usb_set_phone(c.vid, c.pid), 0);
    ASSERT_EQ(if_usb_open_phone(0), 0);
    ASSERT_EQ(if_aoa_start_accessoryMode(0), 0);
    ASSERT_TRUE(phone_->wait_state(phonesim::PhoneState::kAccessory, 5000));
    int function = 0;
    ASSERT_EQ(if_usb_aoa_init(0, &function), 0);
  }
  void TearDown() override {
    AoaBus::TearDown();
    phone_.reset();
  }

  // The data of every request with this number and value the phone received, in order.
  std::vector<std::vector<uint8_t>> requests(uint8_t request, uint16_t value) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : phone_->control_requests()) {
      if (r.setup.request == request && r.setup.value == value) out.push_back(r.data);
    }
    return out;
  }

  std::unique_ptr<phonesim::Phone> phone_;
};

}  // namespace aoatest
