-- Runs on every page fetched directly (automation off) before it is shown.
-- Globals: path, query, params, requestpath, requestquery, text.
-- Return the page text to show; this default leaves the page unchanged.
return text
