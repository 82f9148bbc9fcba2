wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"publish_id":"bench","title":"Bench","text":"Hello from the benchmark",' ..
           '"platforms":["telegram","vk","zen","youtube","threads","website","max"]}'
