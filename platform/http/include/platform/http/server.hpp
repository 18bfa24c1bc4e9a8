#pragma once
// The HTTP server framework: routing, layers, extractors, forms, multipart, event streams,
// compression, embedded files and serving.

#include "platform/http/server/compression.hpp"
#include "platform/http/server/event_stream.hpp"
#include "platform/http/server/extensions.hpp"
#include "platform/http/server/form.hpp"
#include "platform/http/server/handler.hpp"
#include "platform/http/server/multipart.hpp"
#include "platform/http/server/origin_guard.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"
#include "platform/http/server/router.hpp"
#include "platform/http/server/serve.hpp"
#include "platform/http/server/static_files.hpp"
