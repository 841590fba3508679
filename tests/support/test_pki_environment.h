#pragma once
// One set of test certificates per gtest program, with our CA made the only
// one the system TLS context trusts before any context exists.

#include <gtest/gtest.h>

#include "tests/support/test_pki.h"

inline test_pki *pki = nullptr;

class test_pki_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    pki = new test_pki;
    if (pki->ok) pki->trust_only_our_ca();
  }
  void TearDown() override {
    delete pki;
    pki = nullptr;
  }
};
