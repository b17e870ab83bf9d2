#!/usr/bin/env bash
# The registration's tests under ThreadSanitizer: attempts from two threads, the callbacks and the
# identity they write, the stop that ends an exchange from another thread.
# Usage: scripts/tsan-register.sh [extra GoogleTest arguments, e.g. --gtest_filter=...]
exec bash "$(dirname "$0")/tsan-tests.sh" RegisterTsanTests CORE/CommunicationSystem/Client/RegisterTsanTests "$@"
