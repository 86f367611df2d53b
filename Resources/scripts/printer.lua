-- Runs on every page just before it goes back to the browser.
-- Globals: path, query, params, requestpath, requestquery, text.
-- Return the response body; this default leaves the page unchanged.
return text
