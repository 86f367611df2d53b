-- Answers each page request in place of a direct fetch (automation on).
-- Globals: requestpath, requestquery, params (the query and form pairs in
-- printed form) and request_type ("GET" or "POST").
-- Return the page text and the page's address. This default fetches the page
-- the browser asked for, unchanged, so the proxy works as a plain proxy.

local pairs_list = {}
if params ~= "[]" then  -- most pages come without pairs: nothing to decode
  local source = parse_table_string(params)
  -- A large form: each text goes as soon as the next one is made (the printed
  -- pairs before the source is compiled, the source after), rather than
  -- staying while the page loads.
  local large = #source > 1048576
  if large then
    params = nil
    collectgarbage()
  end
  if source ~= "" then
    pairs_list = loadstring(source)() or {}
  end
  if large then
    source = nil
    collectgarbage()
  end
end

if request_type == "POST" then
  return submit_page("POST", requestpath, pairs_list)
elseif #pairs_list > 0 then
  return submit_page("GET", requestpath, pairs_list)
else
  return submit_page("GET", requestpath)
end
