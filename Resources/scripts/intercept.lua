-- Answers each page request in place of a direct fetch (automation on).
-- Globals: requestpath, requestquery, params (the query and form pairs in
-- printed form) and request_type ("GET" or "POST").
-- Return the page text and the page's address. This default fetches the page
-- the browser asked for, unchanged, so the proxy works as a plain proxy.

local pairs_list = {}
local source = parse_table_string(params)
if source ~= "" then
  pairs_list = loadstring(source)() or {}
end
if #source > 1048576 then
  -- A large form: its decoded text is not needed any more, so it goes now
  -- rather than staying while the page loads.
  source = nil
  collectgarbage()
end

if request_type == "POST" then
  return submit_page("POST", requestpath, pairs_list)
elseif #pairs_list > 0 then
  return submit_page("GET", requestpath, pairs_list)
else
  return submit_page("GET", requestpath)
end
