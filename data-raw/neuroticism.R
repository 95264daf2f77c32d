# Makes data/neuroticism.rda, the data set `neuroticism`, from the data set
# `bfi` of the psych package (which kelvo does not depend on: install psych
# to run this script). Run from the package's top directory:
#   Rscript data-raw/neuroticism.R
# The five neuroticism items are all keyed in the direction of the trait, so
# none is recoded; gender and education become factors with named levels,
# age stays in years. Persons, response codes and missing values are those of bfi.
if (!requireNamespace("psych", quietly = TRUE))
  stop("data-raw/neuroticism.R needs the psych package", call. = FALSE)
source_data <- new.env()
utils::data("bfi", package = "psych", envir = source_data)
bfi <- source_data$bfi
items <- paste0("N", 1:5)

neuroticism <- data.frame(
  bfi[, items],
  gender = factor(bfi$gender, levels = 1:2, labels = c("male", "female")),
  age = as.integer(bfi$age),
  education = factor(bfi$education, levels = 1:5,
                     labels = c("high_school", "finished_hs", "some_college",
                                "college_graduate", "graduate_degree")),
  row.names = row.names(bfi)
)
for (it in items) neuroticism[[it]] <- as.integer(neuroticism[[it]])

# what the help page (R/data.R) says of the data
stopifnot(
  nrow(neuroticism) == 2800,
  all(unlist(neuroticism[items]) %in% c(1:6, NA)),
  identical(as.vector(table(neuroticism$gender)), c(919L, 1881L)),
  sum(is.na(neuroticism$education)) == 223,
  !anyNA(neuroticism[c("gender", "age")]),
  identical(range(neuroticism$age), c(3L, 86L)),
  sum(neuroticism$age < 14) == 40,
  identical(unname(colSums(is.na(neuroticism[items]))), c(22, 21, 11, 36, 29)),
  sum(complete.cases(neuroticism[items])) == 2694,
  min(rowSums(!is.na(neuroticism[items]))) == 2
)

save(neuroticism, file = file.path("data", "neuroticism.rda"), compress = "xz")
