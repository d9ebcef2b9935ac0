// Precompiled header of the tests.
#pragma once

#include "util/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
