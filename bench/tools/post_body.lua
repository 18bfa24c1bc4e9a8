-- wrk: POSTs the bytes of BODY_FILE with the Content-Type CONTENT_TYPE and the API key API_KEY.
wrk.method = "POST"
wrk.headers["Content-Type"] = os.getenv("CONTENT_TYPE")
wrk.headers["X-API-Key"] = os.getenv("API_KEY")
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.body = file:read("*a")
file:close()
