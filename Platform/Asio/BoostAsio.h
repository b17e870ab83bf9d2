#pragma once
// The one way Boost.Asio, its TLS streams and Beast come into this tree. Boost 1.74's Asio
// uses std::exchange without including <utility>, which breaks it under C++20 and later unless
// <utility> comes first. Only implementation files include this header (behind a private
// implementation object), so the rest of the tree never compiles Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
