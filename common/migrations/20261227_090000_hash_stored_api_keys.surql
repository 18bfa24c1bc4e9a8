-- API keys are looked up by their SHA-256 digest; older databases kept the key itself ("vk_" and
-- 32 hexadecimal digits). A digest is 64 digits without the prefix, so no key is hashed twice.
UPDATE user SET api_key = crypto::sha256(api_key)
    WHERE type::is::string(api_key) AND string::len(api_key) = 35 AND string::starts_with(api_key, "vk_")
        AND string::is::hexadecimal(string::slice(api_key, 3, 32));
