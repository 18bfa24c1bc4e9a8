#pragma once
// Pieces of the address check that the capture also needs.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "platform/text/url.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {

// Every character but a letter or digit (Unicode's) becomes "_".
std::string host_label(std::string_view host);
// The host as an address when it is an IP literal.
std::optional<boost::asio::ip::address> host_address(const platform::text::Url& url);

}  // namespace ingestion_pipeline::utils::url_text_retrieval
